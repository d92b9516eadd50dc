// SPDX-License-Identifier: GPL-2.0
/*
 * smi_bus: the board's reset key and status LED as keymond uses them.
 *
 * A misc character device, /dev/smi_bus, takes two requests on a block of three 32-bit words
 * passed by address:
 *   6  read the key: word 2 becomes the key level (0 pressed, 1 released), the block is copied
 *      back;
 *   7  set the LED: the LED takes the level in word 2 (0 off, anything else on).
 * Words 0 and 1 are carried through untouched. Any other request is refused with -ENOTTY, an
 * address that cannot be read or written with -EFAULT. The block has the same layout for 32-bit
 * and 64-bit callers, so a 32-bit keymond on a 64-bit kernel only needs its pointer widened.
 *
 * This reference board has no key or LED lines: the key level is the writable attribute
 * /sys/class/misc/smi_bus/key, and the LED is an LED-class device whose brightness shows what
 * keymond set. A board with GPIO lines replaces smi_key_level() and smi_led_set() (see the
 * README). Counters of requests and errors are under /sys/class/misc/smi_bus/counters/.
 */
#include <linux/atomic.h>
#include <linux/compat.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/leds.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/sysfs.h>
#include <linux/types.h>
#include <linux/uaccess.h>

#define SMI_READ_KEY	6
#define SMI_SET_LED	7

struct smi_block {
	u32 word[3];
};

static atomic_t smi_key = ATOMIC_INIT(1);	/* released */

static atomic_long_t smi_read_key_count;
static atomic_long_t smi_set_led_count;
static atomic_long_t smi_bad_address_count;
static atomic_long_t smi_unknown_request_count;

static void smi_led_brightness_set(struct led_classdev *led, enum led_brightness value)
{
	/* Nothing to drive here: the LED core keeps the level, which sysfs shows. */
}

static struct led_classdev smi_led = {
	.name = "smi_bus::status",
	.max_brightness = 1,
	.brightness_set = smi_led_brightness_set,
};

static u32 smi_key_level(void)
{
	return atomic_read(&smi_key);
}

static void smi_led_set(u32 level)
{
	led_set_brightness(&smi_led, level ? LED_ON : LED_OFF);
}

static long smi_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *user = (void __user *)arg;
	struct smi_block block;

	if (cmd != SMI_READ_KEY && cmd != SMI_SET_LED) {
		atomic_long_inc(&smi_unknown_request_count);
		return -ENOTTY;
	}
	if (copy_from_user(&block, user, sizeof(block)))
		goto fault;
	if (cmd == SMI_SET_LED) {
		atomic_long_inc(&smi_set_led_count);
		smi_led_set(block.word[2]);
		return 0;
	}
	atomic_long_inc(&smi_read_key_count);
	block.word[2] = smi_key_level();
	if (copy_to_user(user, &block, sizeof(block)))
		goto fault;
	return 0;
fault:
	atomic_long_inc(&smi_bad_address_count);
	return -EFAULT;
}

static const struct file_operations smi_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = smi_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

static ssize_t key_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", smi_key_level());
}

static ssize_t key_store(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count)
{
	unsigned int level;
	int ret = kstrtouint(buf, 10, &level);

	if (ret)
		return ret;
	if (level > 1)
		return -EINVAL;
	atomic_set(&smi_key, level);
	return count;
}
static DEVICE_ATTR_RW(key);

static struct attribute *smi_attrs[] = {
	&dev_attr_key.attr,
	NULL,
};

static const struct attribute_group smi_group = {
	.attrs = smi_attrs,
};

#define SMI_COUNTER(name)							\
static ssize_t name##_show(struct device *dev, struct device_attribute *attr,	\
			   char *buf)						\
{										\
	return sysfs_emit(buf, "%ld\n", atomic_long_read(&smi_##name##_count));	\
}										\
static DEVICE_ATTR_RO(name)

SMI_COUNTER(read_key);
SMI_COUNTER(set_led);
SMI_COUNTER(bad_address);
SMI_COUNTER(unknown_request);

static struct attribute *smi_counter_attrs[] = {
	&dev_attr_read_key.attr,
	&dev_attr_set_led.attr,
	&dev_attr_bad_address.attr,
	&dev_attr_unknown_request.attr,
	NULL,
};

static const struct attribute_group smi_counter_group = {
	.name = "counters",
	.attrs = smi_counter_attrs,
};

static const struct attribute_group *smi_groups[] = {
	&smi_group,
	&smi_counter_group,
	NULL,
};

static struct miscdevice smi_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "smi_bus",
	.fops = &smi_fops,
	.groups = smi_groups,
	.mode = 0600,
};

static int __init smi_init(void)
{
	int ret = led_classdev_register(NULL, &smi_led);

	if (ret)
		return ret;
	ret = misc_register(&smi_misc);
	if (ret)
		led_classdev_unregister(&smi_led);
	return ret;
}

static void __exit smi_exit(void)
{
	misc_deregister(&smi_misc);
	led_classdev_unregister(&smi_led);
}

module_init(smi_init);
module_exit(smi_exit);

MODULE_DESCRIPTION("Reset key and status LED of the board, as requests 6 and 7 on /dev/smi_bus");
MODULE_LICENSE("GPL");
