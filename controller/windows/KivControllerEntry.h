// The entry points are exported by KivController.def; the platform headers declare them.
#pragma once
