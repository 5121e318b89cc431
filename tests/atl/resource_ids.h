// Script resources of the registrar test program.
#pragma once

#define IDR_ANSI_SCRIPT 201
#define IDR_UTF8_SCRIPT 202
#define IDR_UTF16_SCRIPT 203
#define IDR_MODULE_SCRIPT 204
