// SPDX-License-Identifier: GPL-2.0
/*
 * A GPIO chip with no hardware behind it: the direction and the level of each
 * line are two bitmaps in memory. It gives gpiolib, and so its sysfs class,
 * lines to export on a machine (or a virtual one) that has none.
 */
#include <linux/bitmap.h>
#include <linux/gpio/driver.h>
#include <linux/module.h>

static int base;
module_param(base, int, 0444);
MODULE_PARM_DESC(base, "number of the first line (-1: let gpiolib choose)");

static ushort ngpio = 256;
module_param(ngpio, ushort, 0444);
MODULE_PARM_DESC(ngpio, "number of lines");

static unsigned long *is_output;
static unsigned long *level;

static int memgpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return test_bit(offset, is_output) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int memgpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	clear_bit(offset, is_output);
	return 0;
}

static void memgpio_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	assign_bit(offset, level, value);
}

/* Level first, so the line never drives a stale level. */
static int memgpio_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	memgpio_set(gc, offset, value);
	set_bit(offset, is_output);
	return 0;
}

static int memgpio_get(struct gpio_chip *gc, unsigned int offset)
{
	return test_bit(offset, level);
}

static struct gpio_chip memgpio_chip = {
	.label = "memgpio",
	.owner = THIS_MODULE,
	.get_direction = memgpio_get_direction,
	.direction_input = memgpio_direction_input,
	.direction_output = memgpio_direction_output,
	.get = memgpio_get,
	.set = memgpio_set,
};

static int __init memgpio_init(void)
{
	int ret;

	if (!ngpio)
		return -EINVAL;
	is_output = bitmap_zalloc(ngpio, GFP_KERNEL);
	level = bitmap_zalloc(ngpio, GFP_KERNEL);
	if (!is_output || !level) {
		ret = -ENOMEM;
		goto fail;
	}
	memgpio_chip.base = base;
	memgpio_chip.ngpio = ngpio;
	ret = gpiochip_add_data(&memgpio_chip, NULL);
	if (ret)
		goto fail;
	return 0;
fail:
	bitmap_free(level);
	bitmap_free(is_output);
	return ret;
}

static void __exit memgpio_exit(void)
{
	gpiochip_remove(&memgpio_chip);
	bitmap_free(level);
	bitmap_free(is_output);
}

module_init(memgpio_init);
module_exit(memgpio_exit);

MODULE_DESCRIPTION("Memory-backed GPIO chip for testing the sysfs GPIO class");
MODULE_LICENSE("GPL");
