#include "cmd/root.h"

int main(int argc, char** argv) { return korvalune::cmd::Main(argc, argv); }
