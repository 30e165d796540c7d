/*
 * Gives each error variant its message: Schedule returns its own rule text, SendpicpAlignment the
 * fixed alignment rule text, and every other variant its debug form from quelm::debug.
 */
#include "drovan/error.h"

namespace drovan::exchange_error {

std::string Tile::message() const { return quelm::debug(*this); }
std::string DuplicateTile::message() const { return quelm::debug(*this); }
std::string Count::message() const { return quelm::debug(*this); }
std::string ReceiverSet::message() const { return quelm::debug(*this); }
std::string Schedule::message() const { return std::string(text); }
std::string PlanOffsetRange::message() const { return quelm::debug(*this); }
std::string Address::message() const { return quelm::debug(*this); }
std::string HostPacket::message() const { return quelm::debug(*this); }
// Uses the same text as the Schedule failure that finish() turns this error into, so both read
// alike.
std::string SendpicpAlignment::message() const { return std::string(SENDPICP_ALIGNMENT_FAILURE); }

}  // namespace drovan::exchange_error
