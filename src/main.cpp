/*
 * Hands the command line to the application and returns its result.
 */
#include "talvorn/app/entry.hpp"

int main(int argc, char** argv) {
    return talvorn::app::run(argc, argv);
}
