// SPDX-License-Identifier: GPL-2.0
/*
 * A GPIO chip with no hardware behind it: the direction and the level of each
 * line are two bitmaps in memory. It gives gpiolib, and so its sysfs class
 * and its character device, lines to use on a machine (or a virtual one)
 * that has none. Optionally several chips, and line names, so that a
 * board's named lines spread over banks can be served.
 */
#include <linux/bitmap.h>
#include <linux/gpio/driver.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

static int base;
module_param(base, int, 0444);
MODULE_PARM_DESC(base, "number of the first line (-1: let gpiolib choose)");

static ushort ngpio = 256;
module_param(ngpio, ushort, 0444);
MODULE_PARM_DESC(ngpio, "number of lines");

#define MEMGPIO_MAX_CHIPS 4
#define MEMGPIO_MAX_NAMES 1024

static uint chips = 1;
module_param(chips, uint, 0444);
MODULE_PARM_DESC(chips, "number of chips, each with ngpio lines (1 to 4); labels memgpio, memgpio1, ...");

static char *names[MEMGPIO_MAX_NAMES];
static int nnames;
module_param_array(names, charp, &nnames, 0444);
MODULE_PARM_DESC(names, "line names, comma-separated, through the lines of all chips in turn (empty: unnamed)");

struct memgpio {
	struct gpio_chip chip;
	char label[16];
	const char **names;
	unsigned long *is_output;
	unsigned long *level;
	bool added;
};

static struct memgpio memgpio_chips[MEMGPIO_MAX_CHIPS];

static int memgpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	struct memgpio *m = gpiochip_get_data(gc);

	return test_bit(offset, m->is_output) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int memgpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	struct memgpio *m = gpiochip_get_data(gc);

	clear_bit(offset, m->is_output);
	return 0;
}

static void memgpio_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct memgpio *m = gpiochip_get_data(gc);

	assign_bit(offset, m->level, value);
}

/* Level first, so the line never drives a stale level. */
static int memgpio_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct memgpio *m = gpiochip_get_data(gc);

	memgpio_set(gc, offset, value);
	set_bit(offset, m->is_output);
	return 0;
}

static int memgpio_get(struct gpio_chip *gc, unsigned int offset)
{
	struct memgpio *m = gpiochip_get_data(gc);

	return test_bit(offset, m->level);
}

static void memgpio_free(struct memgpio *m)
{
	if (m->added)
		gpiochip_remove(&m->chip);
	m->added = false;
	kfree(m->names);
	bitmap_free(m->level);
	bitmap_free(m->is_output);
}

/* Chip k serves names[k * ngpio ...]; without names the chip has none. */
static int memgpio_add(unsigned int k)
{
	struct memgpio *m = &memgpio_chips[k];
	unsigned int i;

	m->is_output = bitmap_zalloc(ngpio, GFP_KERNEL);
	m->level = bitmap_zalloc(ngpio, GFP_KERNEL);
	if (!m->is_output || !m->level)
		return -ENOMEM;
	if (nnames) {
		m->names = kcalloc(ngpio, sizeof(*m->names), GFP_KERNEL);
		if (!m->names)
			return -ENOMEM;
		for (i = 0; i < ngpio; i++) {
			unsigned int at = k * ngpio + i;

			if (at < (unsigned int)nnames && names[at][0])
				m->names[i] = names[at];
		}
	}
	if (k)
		snprintf(m->label, sizeof(m->label), "memgpio%u", k);
	else
		strscpy(m->label, "memgpio", sizeof(m->label));
	m->chip = (struct gpio_chip){
		.label = m->label,
		.owner = THIS_MODULE,
		.get_direction = memgpio_get_direction,
		.direction_input = memgpio_direction_input,
		.direction_output = memgpio_direction_output,
		.get = memgpio_get,
		.set = memgpio_set,
		.base = base < 0 ? -1 : base + (int)(k * ngpio),
		.ngpio = ngpio,
		.names = m->names,
	};
	return 0;
}

static int __init memgpio_init(void)
{
	unsigned int k;
	int ret = 0;

	if (!ngpio || !chips || chips > MEMGPIO_MAX_CHIPS)
		return -EINVAL;
	for (k = 0; k < chips && !ret; k++) {
		ret = memgpio_add(k);
		if (!ret)
			ret = gpiochip_add_data(&memgpio_chips[k].chip, &memgpio_chips[k]);
		if (!ret)
			memgpio_chips[k].added = true;
	}
	if (ret)
		for (k = 0; k < chips; k++)
			memgpio_free(&memgpio_chips[k]);
	return ret;
}

static void __exit memgpio_exit(void)
{
	unsigned int k;

	for (k = 0; k < chips; k++)
		memgpio_free(&memgpio_chips[k]);
}

module_init(memgpio_init);
module_exit(memgpio_exit);

MODULE_DESCRIPTION("Memory-backed GPIO chips for testing the sysfs GPIO class and the GPIO character device");
MODULE_LICENSE("GPL");
