// The test executables' precompiled headers are built with this program; it does nothing.
int main() { return 0; }
