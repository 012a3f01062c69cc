#include "VelmoraCLI/Program.h"

int main(int argc, char** argv) {
    return velmora::runVelmora(argc, argv);
}
