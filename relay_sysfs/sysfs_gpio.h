// SPDX-License-Identifier: GPL-3.0-or-later
// GPIO lines through the kernel's sysfs GPIO class (/sys/class/gpio).
// Each call is one complete transaction: it opens one control file, makes one
// transfer and closes it again. Results: 0 on success, -1 on failure;
// SYSFS_GPIO_Read returns the level it read.
#pragma once

int SYSFS_GPIO_Export(int Pin);
int SYSFS_GPIO_Unexport(int Pin);
// Dir: 0 makes the line an input, any other value an output.
int SYSFS_GPIO_Direction(int Pin, int Dir);
int SYSFS_GPIO_Read(int Pin);
// value: 0 drives the line low, any other value high.
int SYSFS_GPIO_Write(int Pin, int value);
