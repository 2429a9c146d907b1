// The captions download host lands here; the library target exists so the
// application's loader has something to find in the frameworks folder.
