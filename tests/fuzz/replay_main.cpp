// Runs a fuzz target's oracle once on each input file: the files named, and those in the
// directories named. An oracle that does not hold aborts; otherwise the exit status is 0 once
// at least one input ran.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bytes->clear();
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

void add_inputs(const std::string& path, std::vector<std::string>* files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') files->push_back(path + "/" + e->d_name);
    closedir(d);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        add_inputs(argv[i], &files);
    if (files.empty()) {
        fprintf(stderr, "no inputs\n");
        return 1;
    }
    std::vector<uint8_t> bytes;
    for (const std::string& f : files) {
        if (!read_file(f, &bytes)) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        // Never a null pointer, also for an empty input, as libFuzzer passes it.
        static const uint8_t no_bytes[1] = {0};
        LLVMFuzzerTestOneInput(bytes.empty() ? no_bytes : bytes.data(), bytes.size());
    }
    printf("%zu inputs\n", files.size());
    return 0;
}
