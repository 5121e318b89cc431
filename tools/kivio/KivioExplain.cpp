/*
 * Finds out why an address could not be bound by comparing it with the controllers and units that
 * the simulator lists. KivioExplainInit checks from the general to the particular, first the
 * listing itself, then the address form, the controller and the unit, and stops at the first
 * reason it finds. Hints for a wrong address offer the closest existing ones, ranked by edit
 * distance.
 */
#include "tools/kivio/KivioExplain.h"

#include <algorithm>
#include <cctype>

#include "tools/kivio/KivioCommands.h"

namespace {

// The address form the component accepts: "/", five "/" in all, and exactly
// "IOSYSTEM/IOBUSES" between the second and the fourth.
bool WellFormed(const std::string& url) {
    // The count comes first, since it guarantees that the second "/" exists for the lines below.
    // The controller, bus and unit names are not checked here.
    if (url.empty() || url[0] != '/' || std::count(url.begin(), url.end(), '/') != 5)
        return false;
    size_t second = url.find('/', 1);
    return url.compare(second + 1, 17, "IOSYSTEM/IOBUSES/") == 0;
}

// Levenshtein distance with a single row: before step j, row[j] still belongs to the previous row
// and diagonal holds that row's value at j - 1. Case costs nothing, so "/c1" and "/C1" are 0 apart
// and "b1" and "B2" are 1 apart.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            const size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = row[j];
            row[j] = next;
        }
    }
    return row[b.size()];
}

std::string Nearest(const std::string& url, const KivioSystemView& view) {
    std::vector<std::string> all;
    for (const KivioUnitRow& u : view.units)
        all.push_back(u.address);
    std::string list;
    for (const std::string& a : KivioNearest(url, all, 3))
        list += (list.empty() ? "" : ", ") + a;
    return list.empty() ? "the system has no unit" : "nearest: " + list + "; see kivio units";
}

} // namespace

std::vector<std::string> KivioNearest(const std::string& url,
                                      const std::vector<std::string>& addresses, size_t n) {
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const std::string& a : addresses)
        ranked.emplace_back(Distance(url, a), a);
    // Stable, so equally distant addresses keep the order of the listing.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < ranked.size() && i < n; ++i)
        out.push_back(ranked[i].second);
    return out;
}

void KivioExplainInit(KivioClient& client, const std::string& url, KivioFailure& f) {
    KivioSystemView view;
    try {
        view = KivioListSystem(client);
    } catch (const KivioFailure& g) {
        // An empty cause means the listing had no reason of its own to offer, while a named one,
        // such as an unusable system file, replaces the vague failure of Init.
        if (g.cause.empty())
            return; // no control interface to ask: the component's text is all there is
        f.message = g.message;
        f.hint = g.hint;
        f.cause = g.cause;
        return;
    }
    if (!WellFormed(url)) {
        f.cause = "bad-address";
        f.hint = "an address is /controller/IOSYSTEM/IOBUSES/bus/unit, case as written; " +
                 Nearest(url, view);
        return;
    }
    // The form check above ensures a second "/": in "/C1/IOSYSTEM/..." it is at 3, which gives the
    // two characters "C1".
    const std::string controller = url.substr(1, url.find('/', 1) - 1);
    // Names are compared exactly, so a wrong case counts as no such controller, and the hint then
    // shows the right spelling.
    auto c = std::find_if(view.controllers.begin(), view.controllers.end(),
                          [&](const KivioControllerRow& r) { return r.name == controller; });
    if (c == view.controllers.end()) {
        std::string names;
        for (const KivioControllerRow& r : view.controllers)
            names += (names.empty() ? "" : ", ") + r.name;
        f.cause = "no-controller";
        f.message = "no controller " + controller + " in the system (it has " + names + ")";
        f.hint = Nearest(url, view);
        return;
    }
    if (!c->online) {
        f.cause = "controller-offline";
        f.message = "controller " + controller + " is offline";
        return;
    }
    for (const KivioUnitRow& u : view.units)
        if (u.address == url)
            return; // the unit is there: the reason is not one kivio knows
    f.cause = "no-unit";
    f.message = "no unit at " + url;
    f.hint = Nearest(url, view);
}
