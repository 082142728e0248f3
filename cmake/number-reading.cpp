// Reads sample replies the way toohot reads its reply and writes, one a line,
// those that this C++ library answers differently from the rules that toohot
// documents into the file named by its argument: a number ends at the first
// character that cannot continue it, and neither hexadecimal, inf nor nan is
// a number. A file of its own, because what a loader or an emulator writes
// on the standard streams is no reply.
#include <fstream>
#include <sstream>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        return 2;
    }
    // argv is an array the C way, and this is its one use.
    std::ofstream differing(argv[1]); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    struct Sample {
        const char *reply;
        bool too_hot;
    };
    const std::vector<Sample> samples{
        {"120degrees", true}, {"120x", true},        {"120i", true},   {"120n", true},
        {"1e5e", true},       {"0x200", false},      {"0X1p7", false}, {"inf", false},
        {"INF", false},       {"infinity", false},   {"nan", false},   {"1e999", true},
        {"2,50", false},      {"120 degrees", true},
    };
    for (const Sample &sample : samples) {
        std::istringstream stream(sample.reply);
        double reading = 0.0;
        stream >> reading;
        if ((reading > 100.0) != sample.too_hot) {
            differing << sample.reply << '\n';
        }
    }
    differing.close();
    return differing ? 0 : 1;
}
