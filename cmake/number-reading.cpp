// Reads sample replies the way toohot reads its reply and writes, one a line,
// those that this C++ library answers differently from the rules that toohot
// documents into differing.txt: a number ends at the first character that
// cannot continue it, and neither hexadecimal, inf nor nan is a number. A
// file of its own, because what a loader or an emulator writes on the
// standard streams is no reply.
#include <fstream>
#include <sstream>
#include <vector>

int main()
{
    std::ofstream differing("differing.txt");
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
