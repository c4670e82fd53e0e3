// Head parsing cost: a whole head at once, and a head trickled in one byte
// per read, which must stay linear in its size.
#include <benchmark/benchmark.h>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/HTTPHead.h"

using namespace mirola;

namespace {

// Times the link's parsers on input built beforehand: heads padded to a wanted size, given whole
// or as growing prefixes, and one sealed audio datagram opened again and again.
std::string headOfSize(size_t size) {
    std::string head = "POST /frame HTTP/1.1\r\nContent-Length: 5\r\nX-Mirola-Token: "
                       "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\r\nX-Pad: ";
    // The fixed part is 130 bytes and the ending 4, so size 200 gets 66 bytes of padding. The test
    // avoids an unsigned wrap-around for smaller sizes.
    head += std::string(size > head.size() + 4 ? size - head.size() - 4 : 0, 'p');
    return head + "\r\n\r\n";
}

void BM_HeadWhole(benchmark::State& state) {
    const std::string head = headOfSize(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(HTTPHeadParser::parseAll(head, 16384));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_HeadWhole)->Arg(200)->Arg(16384);

void BM_HeadTrickled(benchmark::State& state) {
    const std::string head = headOfSize(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        HTTPHeadParser parser;
        HTTPHeadResult result;
        // Each call gets the whole prefix again, so a parser that rescanned it would look at about
        // 134 million bytes for a 16384-byte head.
        for (size_t end = 1; end <= head.size(); ++end) {
            result = parser.parse(std::string_view(head).substr(0, end), 16384);
            if (result.kind != HTTPHeadResult::Kind::needMore) break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HeadTrickled)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

void BM_OpenDatagram(benchmark::State& state) {
    std::vector<uint8_t> body(960, 1);
    auto datagram = AudioPacket::seal(body, PairingToken::random());
    for (auto _ : state) benchmark::DoNotOptimize(AudioPacket::open(datagram));
}
BENCHMARK(BM_OpenDatagram);

}  // namespace

BENCHMARK_MAIN();
