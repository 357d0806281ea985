/* An embedding program that gives the interpreter several lives in one
   process: for each argument, initialise, run the argument as Python code,
   finalise. Exits with the number of the first life that failed, 0 if none. */
#include <Python.h>

int main(int argc, char** argv) {
    for (int life = 1; life < argc; ++life) {
        Py_Initialize();
        const int status = PyRun_SimpleString(argv[life]);
        if (Py_FinalizeEx() < 0 || status < 0) return life;
        fflush(stdout);
    }
    return 0;
}
