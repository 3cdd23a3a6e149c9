// The translation unit that builds the test executables' precompiled header
// (cmake/test_build.cmake); it has no code of its own.
