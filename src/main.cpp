#include "app/run.hpp"

int main(int argc, char** argv) { tovimar::run(argc, argv); }
