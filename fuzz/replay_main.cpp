/* Replays inputs through a fuzz target without libFuzzer, so that every
 * compiler builds the targets and CTest can run their corpora. Arguments are
 * files or directories (every regular file inside, in name order). Exits
 * non-zero when an argument cannot be read; a target that finds a fault aborts. */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

static bool readFile(const std::string &path, std::vector<uint8_t> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

static bool collect(const std::string &path, std::vector<std::string> *files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return false;
    std::vector<std::string> found;
    while (struct dirent *entry = readdir(dir)) {
        std::string child = path + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && stat(child.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.push_back(child);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
    return true;
}

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!collect(argv[i], &files)) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
    }
    for (const std::string &file : files) {
        std::vector<uint8_t> bytes;
        if (!readFile(file, &bytes)) {
            fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("replayed %zu inputs\n", files.size());
    return 0;
}
