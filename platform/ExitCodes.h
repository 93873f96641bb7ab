#pragma once
// placeholder; the platform base replaces it
