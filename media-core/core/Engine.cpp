// The engine library's translation units are added beside this one as the
// subsystems land; this file keeps the library target whole until then.
