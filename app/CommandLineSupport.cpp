#include "CommandLineSupport.h"
