/*
 * Ends the process with the run's status.
 */
#include "converter/main_sequence.hpp"

// The run's local Runtime is destroyed before exit_process is called.
int main(int argc, char** argv) {
    platform::exit_process(converter::run_program(platform::system_services(argc, argv)));
}
