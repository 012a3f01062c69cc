// Mounts the simulated phone's storage as the desktop does, for the benchmark script
// (phone-folder-vs-sshfs.sh): the simulated phone on 127.0.0.1, a session manager connected to it
// over pinned TLS, the session files transport, the files client and the phone volume source with
// the desktop's settings (1 MiB chunks, 32 of them, 64 MiB held per upload, 2 s quiet period),
// served by the FUSE volume.
//
//     PhoneFolderBenchMount MOUNT_POINT [FILE...]
//
// Each FILE is put on the phone's one root ("Phone") under its own name. Prints "ready" once
// mounted, then waits for a line on standard input: "wait NAME SIZE" waits until the phone has
// committed a file NAME of SIZE bytes and prints "committed" (or "timeout"); end of input unmounts,
// finishes the source and exits. The computer's side runs on a pool of VELMORA_BENCH_THREADS threads
// (2 unless set), the simulated phone on threads of its own.

#include "Support/SimulatedPhoneFolder.h"
#include "VelmoraFUSE/FUSEVolume.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    Bytes bytes(std::filesystem::file_size(path));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: PhoneFolderBenchMount MOUNT_POINT [FILE...]\n";
        return 2;
    }
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    const char* wanted = std::getenv("VELMORA_BENCH_THREADS");
    const int count = wanted ? std::max(1, std::atoi(wanted)) : 2;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&context] { context.run(); });

    int status = 0;
    {
        test::SimulatedPhoneFolder phone(context.get_executor(), {});
        const auto root = phone.files->addRoot("Phone", 256ull << 30, 128ull << 30);
        for (int i = 2; i < argc; ++i) {
            const std::filesystem::path path = argv[i];
            phone.files->addFile(root, path.filename().string(), readFile(path));
        }
        if (!phone.connect()) {
            std::cerr << "the simulated phone could not be reached\n";
            status = 1;
        } else {
            FUSEVolume volume(context.get_executor(), phone.source, "velmora");
            volume.mount(argv[1]);
            std::cout << "ready" << std::endl;
            for (std::string line; std::getline(std::cin, line);) {
                std::istringstream words(line);
                std::string command, name;
                std::uint64_t size = 0;
                words >> command >> name >> size;
                if (command != "wait") continue;
                const bool committed = phone.files->waitUntil(
                    [&] {
                        const auto id = phone.files->childNamed(root, name);
                        const auto item = id ? phone.files->item(*id) : std::nullopt;
                        return item && item->size() == size;
                    },
                    120s);
                std::cout << (committed ? "committed" : "timeout") << std::endl;
            }
            volume.unmount();
            const auto finished = phone.finish();
            if (!finished || finished->lost > 0) status = 1;
        }
    }
    work.reset();
    context.stop();
    for (auto& thread : threads)
        thread.join();
    return status;
}
