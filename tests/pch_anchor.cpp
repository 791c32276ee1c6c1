// The program that compiles the tests' shared precompiled header; it holds no test.
