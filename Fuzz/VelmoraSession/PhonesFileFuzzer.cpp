// phones.json as the registry reads it back from disk: any bytes, since the file is outside the
// program's control (another version, an editor, a disk that lost part of it). Nothing crashes; a
// file that loads cleanly keeps every record; and the list the registry writes back from what it
// loaded reads back cleanly as the same list, so a record that loaded once is never lost or changed
// by a later write.
//
// The input is written to a file, so the run belongs on a tmpfs: the folder is made under TMPDIR,
// which the fuzz stage points at a private one.

#include "../ScratchFolder.h"
#include "VelmoraSession/DeviceRegistry.h"
#include "VelmoraSession/InMemorySecureStore.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora;

namespace {

std::filesystem::path folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = velmora::fuzzing::scratchFolder("phones-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = folder / "phones.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    auto secure = std::make_shared<InMemorySecureStore>();
    DeviceRegistry loaded(file, secure);
    const auto phones = loaded.all();
    if (loaded.loadedCleanly() != (loaded.loadProblem() == DeviceRegistry::LoadProblem::none)) std::abort();
    // A write of the list as loaded (a change that matches no record still rewrites the file).
    loaded.update("", [](PairedPhone&) {});
    DeviceRegistry again(file, secure);
    if (!again.loadedCleanly() || again.all() != phones) std::abort();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        std::filesystem::remove(entry.path(), ignored);
    return 0;
}
