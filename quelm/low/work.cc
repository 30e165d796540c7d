/*
 * Gives each kernel run its own metadata record and compares and hashes runs by that record's
 * contents rather than by its address, so equal records shared across runs and separate but equal
 * records behave alike.
 */
#include "quelm/low/work.h"

#include <utility>

namespace quelm::low {

std::size_t hash_value(const std::shared_ptr<const KernelRunMetadata>& metadata) {
  // A null record hashes to 0, while a non-null one hashes by its contents, matching the equality
  // below.
  return metadata ? hash_of(*metadata) : 0;
}

KernelRun KernelRun::create(WorkProvenance provenance, TileKernel kernel, std::vector<KernelOperand> inputs,
                            ShardView output, KernelRequirements requirements) {
  return KernelRun{
      .metadata = std::make_shared<const KernelRunMetadata>(
          KernelRunMetadata{std::move(provenance), std::move(kernel), std::move(requirements)}),
      .inputs = std::move(inputs),
      .output = std::move(output),
  };
}

bool operator==(const KernelRun& a, const KernelRun& b) {
  // Equal pointers cover both the shared record and two null records. Otherwise both must be
  // non-null and equal by contents, so a null record never equals a set one.
  const bool same_metadata =
      a.metadata == b.metadata || (a.metadata != nullptr && b.metadata != nullptr && *a.metadata == *b.metadata);
  return same_metadata && a.inputs == b.inputs && a.output == b.output;
}

}  // namespace quelm::low
