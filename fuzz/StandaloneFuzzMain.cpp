// Runs a libFuzzer entry point without libFuzzer: every file of the corpus directories given on the
// command line, then a fixed number of seeded mutations of them (bit flips, truncations, insertions,
// splices), so the same inputs run on every build.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Gathers every regular file under each argument (directories are walked recursively, plain files
// are taken as they are) plus one empty input, and runs each once through runOne. It then derives
// 5000 mutants from a Mersenne Twister seeded with 12345, each picking a corpus entry and applying
// one to eight random edits. runOne hands the target a copy sized exactly to the input, passing
// null for an empty one. Arguments that are neither directories nor regular files are skipped
// without a message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void runOne(const std::vector<uint8_t>& input)
{
    // Copy into an exact-size heap block so AddressSanitizer sees any read past the end.
    std::vector<uint8_t> exact(input);
    exact.shrink_to_fit();
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path root(argv[i]);
        if (std::filesystem::is_directory(root)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) {
                    corpus.push_back(readFile(entry.path()));
                }
            }
        } else if (std::filesystem::is_regular_file(root)) {
            corpus.push_back(readFile(root));
        }
    }
    // The empty input is always there, so corpus is never empty and the modulo by corpus.size()
    // below never divides by zero, even with no arguments.
    corpus.push_back({});

    for (const auto& input : corpus) {
        runOne(input);
    }

    std::mt19937 rng(12345);
    const int mutations = 5000;
    for (int i = 0; i < mutations; i++) {
        // Copied, so the edits never change the corpus entries that later mutations draw from.
        std::vector<uint8_t> input = corpus[rng() % corpus.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 5) {
            case 0:
                if (!input.empty()) {
                    input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                }
                break;
            case 1:
                if (!input.empty()) {
                    // Keeps a random prefix strictly shorter than the input: for 10 bytes, rng() %
                    // 10 gives a new length of 0 to 9.
                    input.resize(rng() % input.size());
                }
                break;
            case 2:
                // The position is always below the size, so this case never appends at the end; an
                // empty input gets its byte at position 0.
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.empty() ? 0 : rng() % input.size()),
                             static_cast<uint8_t>(rng()));
                break;
            case 3:
                if (!input.empty()) {
                    input[rng() % input.size()] = static_cast<uint8_t>(rng() % 2 ? 0xff : 0x00);
                }
                break;
            default: {
                // Appends a random suffix of any corpus entry, possibly the input's own source:
                // from = 3 on a 5-byte entry appends its last 2 bytes.
                const auto& other = corpus[rng() % corpus.size()];
                if (!other.empty()) {
                    const size_t from = rng() % other.size();
                    input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                }
                break;
            }
            }
        }
        runOne(input);
    }
    printf("ran %zu corpus inputs and %d mutations\n", corpus.size(), mutations);
    return 0;
}
