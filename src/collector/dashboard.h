// The dashboard: a fleet table of every line's last test against its
// contract, and a time chart of the chosen line. A static page and its
// script (dashboard.html and dashboard.js, built in), which read the JSON
// API; Chart.js is served beside them.
// Constants; safe from any thread.
#pragma once

namespace collector {

// Served at "/".
extern const char kDashboardPage[];
// Served at "/dashboard.js"; a file of its own, so that the page's content
// policy can refuse every inline script.
extern const char kDashboardScript[];

}  // namespace collector
