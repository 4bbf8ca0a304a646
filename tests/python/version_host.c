/* A minimal embedding host that runs _dored's init function while reporting a chosen
 * interpreter version: the module asks Py_GetVersion, and this program's own definition of it
 * comes first in the symbol lookup. Usage: version_host <module file> <version to report>.
 * Prints "module <__version__>" or "<exception type>: <message>". */

#include <Python.h>
#include <dlfcn.h>
#include <stdio.h>

static const char* reported;

const char* Py_GetVersion(void) {
    if (reported != NULL) return reported;
    const char* (*real)(void) = (const char* (*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
    return real();
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    /* The real version while the interpreter starts; the chosen one only for the init call. */
    Py_Initialize();
    void* module_library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module_library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    PyObject* (*init)(void) = (PyObject * (*)(void)) dlsym(module_library, "PyInit__dored");
    reported = argv[2];
    PyObject* module = init();
    reported = NULL;
    if (module == NULL) {
        PyObject* error = PyErr_GetRaisedException();
        printf("%s: %s\n", Py_TYPE(error)->tp_name, PyUnicode_AsUTF8(PyObject_Str(error)));
    } else {
        PyObject* version = PyObject_GetAttrString(module, "__version__");
        printf("module %s\n", PyUnicode_AsUTF8(version));
    }
    return 0;
}
