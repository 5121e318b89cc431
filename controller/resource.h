// Resource identifiers of the controller access component module.
#pragma once

#define IDS_PROJNAME 100
#define IDR_KIVCONTROLLER 101
