#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraDesktop/DesktopPlatform.h"

namespace velmora {

/// The folder factory of the shared library: a FUSE volume named "velmora" over the phone's file
/// source, mounted at the folder (a mount failure is thrown to the caller); unmounting the folder
/// unmounts the volume. Both block their caller.
FolderMountFactory fuseFolders(Executor executor, RedactingLogger log);

} // namespace velmora
