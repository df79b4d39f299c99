// Entry point; start-up is being written.
int main() { return 0; }
