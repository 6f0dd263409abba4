// Compiles the precompiled test headers once for every test executable.
