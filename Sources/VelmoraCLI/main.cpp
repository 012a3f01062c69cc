/*
 * Calls mapLargeBuffersApart before runVelmora, whose result becomes the exit status.
 */
#include "VelmoraCLI/Program.h"
#include "VelmoraCore/LargeBuffers.h"

int main(int argc, char** argv) {
    velmora::mapLargeBuffersApart();
    return velmora::runVelmora(argc, argv);
}
