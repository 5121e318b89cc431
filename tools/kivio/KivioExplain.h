// Why a unit could not be bound, in the user's terms: the component says only "Init
// failed to connect", so kivio asks the simulated controller's control interface what it
// holds and compares.
#pragma once

#include <string>
#include <vector>

#include "tools/kivio/KivioClient.h"

// Fills the failure's message, hint and cause when a reason is found; leaves it as it is
// otherwise (a controller access component without the control interface, a reason kivio
// does not know).
void KivioExplainInit(KivioClient& client, const std::string& url, KivioFailure& f);

// The `n` addresses nearest to `url` (fewest edits, case ignored), nearest first.
std::vector<std::string> KivioNearest(const std::string& url,
                                      const std::vector<std::string>& addresses, size_t n);
