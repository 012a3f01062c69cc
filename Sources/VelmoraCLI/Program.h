#pragma once

namespace velmora {

/// The velmora program: reads the command line, loads or creates this computer's identity in the
/// Secret Service, then hands every line of standard input to the line shell and writes its lines to
/// standard output until "quit" or the end of the input. Returns the exit status: 0 after quit, at the
/// end of the input and after --help; 1 when the identity cannot be read or created; 2 for an unknown
/// argument.
int runVelmora(int argc, char** argv);

} // namespace velmora
