#pragma once

namespace velmora {

/// The velmora program: reads the command line, loads or creates this computer's identity in the
/// Secret Service, then hands every line of standard input to the line shell and writes its lines to
/// standard output until "quit" or the end of the input. Returns the exit status: 0 after quit, at the
/// end of the input and after --help; 1 when the identity cannot be read or created; 2 for an unknown
/// argument.
///
/// It builds the desktop client with the TLS dialer, the Secret Service store, the phones file in its
/// configuration directory, the socket broadcast probe and Avahi behind `DiscoveryOnFirstUse`; it
/// passes no decoder, virtual device, folder mount or settings folder, and closes the client before
/// the control plane's threads stop. The main thread reads standard input and waits for each command
/// on a small pool that runs the control plane; the keyring is asked on the main thread at start-up,
/// before the pool exists. The configuration directory is `--config`, else `velmora` in
/// `$XDG_CONFIG_HOME` (an empty value counts as unset), else in `~/.config`. A profile prefixes every
/// secret with `profile.<name>.` and keeps its own phone list, `phones-<name>.json` (bytes outside
/// letters, digits, `.`, `_` and `-` written as `%XX`), so a phone paired in one profile is neither
/// listed nor forgotten in another. Each output line and its line feed go out in one locked write.
int runVelmora(int argc, char** argv);

} // namespace velmora
