// Placeholder bodies until the fission worker lands; replaced wholesale by fission/*.cpp.
#include "fission/fission.h"

namespace xq {

void toggle_fission(Controls&, JobHandle&) {}
void fission_worker(Controls&) {}
void prepare_advert(Controls&) {}
void check_encoder_at_startup(Controls&) {}
void ensure_encoder_for_fission(Controls&) {}
std::string random_letters(int count) { return std::string(static_cast<size_t>(count), 'a'); }

} // namespace xq
