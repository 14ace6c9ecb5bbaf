#pragma once

// The program's icon group; also the icon of the main window's class.
#define IDI_APP_ICON 101
