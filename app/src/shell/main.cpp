#include "shell/run.hpp"

int main() { pallorin::run(); }
