// The main of each program on the control unit: Q7_PROGRAM_ENTRY, set by the build
// (q7_program in src/CMakeLists.txt), names the program's entry in q7_core.
int Q7_PROGRAM_ENTRY(int argc, char* argv[]);

int main(int argc, char* argv[]) {
    return Q7_PROGRAM_ENTRY(argc, argv);
}
