// The shared library is made of qx_engine and the platform layer, taken whole;
// a shared library target needs one source of its own.
