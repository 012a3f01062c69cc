// A one-shot NFSv3 client over libnfs for the operations its command-line tools lack: mounts the
// export of an nfs:// URL, runs one operation on paths below it, and prints "ok" or
// "error <errno>" (the negative status libnfs reported, as a positive errno). Exit status 0 when
// the operation ran, 2 when the mount or the arguments failed.
//
//     NFSClientHelper 'nfs://127.0.0.1/export?nfsport=N&mountport=N&version=3' mkdir /a
//     ... rmdir /a | unlink /a/f | rename /a /b | stat /a

#include <nfsc/libnfs.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <url> <mkdir|rmdir|unlink|rename|stat> <path> [<path>]\n", argv[0]);
        return 2;
    }
    struct nfs_context* nfs = nfs_init_context();
    if (!nfs) return 2;
    nfs_set_timeout(nfs, 10000);
    struct nfs_url* url = nfs_parse_url_dir(nfs, argv[1]);
    if (!url) {
        std::fprintf(stderr, "bad url: %s\n", nfs_get_error(nfs));
        nfs_destroy_context(nfs);
        return 2;
    }
    if (nfs_mount(nfs, url->server, url->path) != 0) {
        std::printf("mount failed: %s\n", nfs_get_error(nfs));
        nfs_destroy_url(url);
        nfs_destroy_context(nfs);
        return 2;
    }
    const std::string op = argv[2];
    const char* path = argv[3];
    int status = -EINVAL;
    if (op == "mkdir") {
        status = nfs_mkdir(nfs, path);
    } else if (op == "rmdir") {
        status = nfs_rmdir(nfs, path);
    } else if (op == "unlink") {
        status = nfs_unlink(nfs, path);
    } else if (op == "rename" && argc > 4) {
        status = nfs_rename(nfs, path, argv[4]);
    } else if (op == "stat") {
        struct nfs_stat_64 st;
        status = nfs_stat64(nfs, path, &st);
        if (status == 0)
            std::printf("%s size=%llu ", (st.nfs_mode & S_IFMT) == S_IFDIR ? "dir" : "file",
                        static_cast<unsigned long long>(st.nfs_size));
    }
    if (status == 0)
        std::printf("ok\n");
    else
        std::printf("error %d\n", -status);
    nfs_umount(nfs);
    nfs_destroy_url(url);
    nfs_destroy_context(nfs);
    return 0;
}
