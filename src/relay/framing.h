// Header-line rules and body framing of an HTTP message.
#pragma once
