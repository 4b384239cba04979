// Compiled only to make the precompiled headers that programs of its kind reuse.
int main() { return 0; }
