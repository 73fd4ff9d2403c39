/*
 * Hands control to the application and exits with status zero once that returns.
 */
#include "app/run.hpp"

int main() { vemlar::app::run(); }
