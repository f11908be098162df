#include "shell/run.hpp"

int main(int argc, char** argv) { morvane::run(argc, argv); }
