// SPDX-License-Identifier: GPL-2.0
/*
 * /dev/gpiomem for a kernel that has none: a misc device whose mapping puts
 * the GPIO block's register page at offset 0, as programs built against the
 * bcm2835 library expect. The library maps the whole peripheral window
 * (16 MiB on a Pi 2 or 3, 24 MiB on a Pi 4); only the first page is backed,
 * so a stray access past it faults (SIGBUS) instead of reaching other
 * peripherals.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_address.h>

static ulong phys;
module_param(phys, ulong, 0444);
MODULE_PARM_DESC(phys, "physical address of the GPIO block (0: from the device tree)");

/* No fault handler: a touch outside the one mapped page is SIGBUS. */
static const struct vm_operations_struct gpiomem_vm_ops = {};

static int gpiomem_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_pgoff != 0)
		return -EINVAL;
	vma->vm_ops = &gpiomem_vm_ops;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	return io_remap_pfn_range(vma, vma->vm_start, phys >> PAGE_SHIFT, PAGE_SIZE, vma->vm_page_prot);
}

static const struct file_operations gpiomem_fops = {
	.owner = THIS_MODULE,
	.open = nonseekable_open,
	.mmap = gpiomem_mmap,
};

static struct miscdevice gpiomem_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "gpiomem",
	.fops = &gpiomem_fops,
	.mode = 0660,
};

static int __init gpiomem_init(void)
{
	if (!phys) {
		struct device_node *node = of_find_compatible_node(NULL, NULL, "brcm,bcm2835-gpio");
		struct resource res;
		int err;

		if (!node) /* the Pi 4's */
			node = of_find_compatible_node(NULL, NULL, "brcm,bcm2711-gpio");
		err = node ? of_address_to_resource(node, 0, &res) : -ENODEV;

		of_node_put(node);
		if (err) {
			pr_err("gpiomem: no GPIO block in the device tree; give phys=\n");
			return err;
		}
		phys = res.start;
	}
	if (phys & ~PAGE_MASK)
		return -EINVAL;
	pr_info("gpiomem: GPIO block at %#lx\n", phys);
	return misc_register(&gpiomem_device);
}

static void __exit gpiomem_exit(void)
{
	misc_deregister(&gpiomem_device);
}

module_init(gpiomem_init);
module_exit(gpiomem_exit);

MODULE_DESCRIPTION("GPIO register page at offset 0 of its mapping, as /dev/gpiomem");
MODULE_LICENSE("GPL");
