#include "libquon/src/run.hpp"

namespace libquon {

void decode_worker(DecodeJob job) {
  if (job.post) job.post(RunOutcome(std::unexpected("not written yet")));
}

}  // namespace libquon
