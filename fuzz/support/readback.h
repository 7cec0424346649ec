#pragma once

// The check every target that makes points makes of each: the daemon's writer writes it, and the
// line reads back, by the rules parse applies, as one record of the same point, written again as
// the same line. No client may start a line of its own, nor have stored what it did not send.

#include <functional>
#include <string_view>

#include "metrics/lineprotocol/lineprotocol.h"
#include "metrics/metrics.h"

namespace quelt::fuzz {

// Fails the run (Check) unless p, written with the unsigned suffix, reads back through parse as
// p. A point the writer refuses must write nothing; with refusable false it must not be refused.
void CheckReadsBack(const metrics::Point& p,
                    const std::function<lineprotocol::Parsed(std::string_view record)>& parse,
                    bool refusable);

// parse for CheckReadsBack: InfluxDB's rules, unsigned values taken (the suffix is written).
lineprotocol::Parsed ParseAsInfluxDB(std::string_view record);

}  // namespace quelt::fuzz
