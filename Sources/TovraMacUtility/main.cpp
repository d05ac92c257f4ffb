// Placeholder entry point; the command line and loop replace it.
int main() { return 0; }
