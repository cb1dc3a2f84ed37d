// The start-up table's baseline: a C++ program that does nothing, linked as
// this build links its programs by default (libstdc++ and glibc shared).
int main() { return 0; }
