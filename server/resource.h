// Resource identifiers of the component module.
#pragma once

#define IDS_PROJNAME 100
#define IDR_KIVIOUNIT 101
