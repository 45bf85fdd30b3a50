// libFuzzer target for the ESRI tile decoder: any bytes, read as the body of an integer
// tile and of a float tile, must decode or be refused without reading or writing out of
// bounds; a tile the decoder reads must re-encode to a tile that decodes to the same
// cells (for integer tiles: what the encoder writes is what the decoder reads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gridio/esri_tiles.h"

using namespace gridio::esri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the tile's cell count (as for tiles of other heights).
    if (size < 1) return 0;
    const int heights[] = {1, 4, 16, 64};
    const int count = 256 * heights[data[0] % 4];
    // Copies of exactly the body's bytes so that reading one past them is caught.
    std::vector<std::uint8_t> body(data + 1, data + size);
    std::vector<std::int32_t> cells(static_cast<std::size_t>(count));
    if (decode_int_tile(body.data(), body.size(), cells.data(), count) == TileStatus::Ok) {
        std::vector<std::uint8_t> again;
        if (encode_int_tile(cells.data(), count, again)) {
            std::vector<std::int32_t> back(static_cast<std::size_t>(count));
            if (decode_int_tile(again.data() + 2, again.size() - 2, back.data(), count) != TileStatus::Ok) std::abort();
            if (back != cells) std::abort();
        }
    }
    std::vector<float> floats(static_cast<std::size_t>(count));
    decode_float_tile(body.data(), body.size(), floats.data(), count);
    return 0;
}
