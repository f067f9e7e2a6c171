/*
 * Missing standard streams are opened first, before anything writes to them.
 */
#include "common/standard_streams.hpp"
#include "shell/run.hpp"

int main() {
    pallorin::open_missing_standard_streams();
    pallorin::run();
}
