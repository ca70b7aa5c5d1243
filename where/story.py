"""Turns the moments that where/collect.py saw into the story of the run:
one step for each thing a learner should see happen, from main's first line
to the end of the process, each with the line of our code that made it
happen, a caption in English and in Chinese, and the state of every object
and every heap block at that moment, each place's region decided as the
table decides it (where/regions.py).

How the moments become steps:
- main's own moments (main begins, a call, a return, where the code uses
  storedP, main's return, the process's end) are steps of their own, valued
  as they were then; storedP is shown as the debugger read it then, in a
  register or optimized out;
- allocations inside addToGlobal and addToGlobalSlice become a step for each
  record made and one for each growth of the sequence's buffer (its new
  buffer and the old one given back);
- the blocks of a report line's text are grouped: made before writeLine is
  called, given back when the statement ends;
- after main has returned, every block given back is a step of its own, in
  the order the destructors really run.
A step made of allocations is valued at the next moment the debugger saw,
when the allocations and what the program did with them (a record
constructed, an entry stored) are done.

steps(facts) returns (steps, problems): a block still held when the process
ends is a problem, as is a place whose region cannot be decided.
"""

from regions import place

# Where nothing of main's frame exists any more.
NO_FRAME = {"low": 0, "high": 0}
OPERATIONS = ("storePerson", "addToGlobal", "addToGlobalSlice")


def stored_p_note(read, p):
    """What storedP is at a moment, as the debugger read it in main's frame:
    a value in a register, or nothing (optimized out)."""
    if read["value"] is None:
        return ("optimized out: the optimizer keeps storedP nowhere at this "
                "moment, so it has no value and no address")
    held = (f"held in register {read['register']}" if read.get("register")
            else "held in a register")
    whose = "p's own address" if read["value"] == p else "an address"
    return f"{whose}, {held}; storedP has no address of its own"


def text_form(value):
    return "{Name:%s Age:%d}" % (value["Name"], value["Age"])


def sizes(blocks, zh=False):
    """'a block of 31 bytes', 'blocks of 31 and 61 bytes'."""
    numbers = [str(b["size"]) for b in blocks]
    if zh:
        listed = "、".join(f"{n} 字节" for n in numbers[:-1])
        return (f"{listed}和 " if listed else "") + f"{numbers[-1]} 字节的块"
    if len(numbers) == 1:
        return f"a block of {numbers[0]} bytes"
    return f"blocks of {', '.join(numbers[:-1])} and {numbers[-1]} bytes"


def the(text):
    """'a block of 31 bytes' -> 'the block of 31 bytes'."""
    return "the " + text[2:] if text.startswith("a ") else "the " + text


def entries_word(n, zh=False):
    if zh:
        return f"{n} 个元素"
    return f"{n} entr{'y' if n == 1 else 'ies'}"


class Blocks:
    """Every block operator new handed out, from the moment it was handed
    out to the moment it was given back, and what it was for."""

    def __init__(self, moments):
        self.all = []
        live = {}
        for index, moment in enumerate(moments):
            if moment["at"] == "new":
                block = {"address": moment["address"],
                         "size": moment["size"], "made": index,
                         "given_back": None, "what": None}
                self.all.append(block)
                live[moment["address"]] = block
            elif moment["at"] == "delete":
                block = live.pop(moment["address"], None)
                if block is not None:
                    block["given_back"] = index
                moment["block"] = block
        for block in self.all:
            moments[block["made"]]["block"] = block
            block["what"] = self.role(block, moments)

    @staticmethod
    def role(block, moments):
        """What the program used the block for: the record or buffer that a
        store held in it at some moment while it was live, or the
        characters of a record's name that are too long to fit inside it."""
        end = block["given_back"]
        end = len(moments) - 1 if end is None else end
        p = next((m.get("argument") for m in moments if m["at"] == "call"
                  and m.get("function") == "storePerson"), None)
        for moment in moments[block["made"] + 1:end + 1]:
            state = moment.get("state")
            if not state:
                continue
            if state["globalPerson"] == block["address"]:
                return "*globalPerson"
            sequence = state["globalPersonSlice"]
            if sequence:
                if block["address"] in sequence["records"]:
                    index = sequence["records"].index(block["address"])
                    return f"*globalPersonSlice[{index}]"
                if sequence["storage"] == block["address"]:
                    return "globalPersonSlice buffer"
            for address, data in state.get("characters", {}).items():
                if data == block["address"]:
                    return Blocks.name_of(int(address, 16), state, p) + \
                        "'s characters"
        return None

    @staticmethod
    def name_of(address, state, p):
        """The Name of the record at address, as an expression that reaches
        it through the record's owner."""
        if address == p:
            return "p.Name"
        if state["globalPerson"] == address:
            return "globalPerson->Name"
        sequence = state["globalPersonSlice"]
        if sequence and address in sequence["records"]:
            index = sequence["records"].index(address)
            return f"globalPersonSlice[{index}]->Name"
        return f"((Person2*){address:#x})->Name"

    def live_at(self, moment):
        """The blocks live just before the moment with this index."""
        return [b for b in self.all if b["made"] < moment
                and (b["given_back"] is None or b["given_back"] >= moment)]


class Story:
    def __init__(self, facts):
        self.facts = facts
        self.moments = facts["moments"]
        self.blocks = Blocks(self.moments)
        self.declared = facts.get("declared", {})
        self.lines = facts.get("output", "").splitlines()
        self.writes = 0
        self.steps = []
        self.problems = []
        self.p = None
        self.stored_p = None
        self.main_returned = False
        self.previous_places = {}
        self.pending_text = []
        self.p_blocks = []
        self.known_names = {}
        self.main_return = next((i for i, m in enumerate(self.moments)
                                 if m["at"] == "main returned"),
                                len(self.moments))
        for block in self.blocks.all:
            if block["what"] is None:
                block["what"] = ("temporary text" if self.in_a_line(block)
                                 else "a block from operator new")

    def in_a_line(self, block):
        """Whether the block was made for a report line: made and given
        back between main's moments around a writeLine call."""
        for moment in self.moments[block["made"]:]:
            if moment["at"] == "call" and moment["function"] == "writeLine":
                return True
            if moment["at"] in ("call", "return", "main returned", "end") \
                    and moment.get("function") != "writeLine":
                return False
        return False

    # The steps.

    def tell(self):
        main_level = [i for i, m in enumerate(self.moments)
                      if m["at"] not in ("new", "delete")]
        previous = None
        for index in main_level:
            between = list(range(previous + 1, index)) \
                if previous is not None else list(range(index))
            self.segment(previous, between, index)
            self.main_step(index)
            previous = index
        if not any(m["at"] == "end" for m in self.moments):
            self.problems.append("the run was not followed to the end of "
                                 "the process")
        return self.steps, self.problems

    def segment(self, before, between, after):
        """Steps for the allocations between two of main's moments."""
        if not between:
            return
        first = self.moments[before] if before is not None else None
        last = self.moments[after]
        if first is not None and first.get("function") == "writeLine":
            # The line's text given back when its statement ends.
            made_before = [i for i in between
                           if self.moments[i]["at"] == "delete"
                           and self.moments[i].get("block")
                           and self.moments[i]["block"]["made"] < before]
            if made_before:
                self.text_given_back(made_before)
                between = [i for i in between if i not in made_before]
        if not between:
            return
        if last["at"] == "call" and last["function"] == "writeLine":
            self.pending_text = between
            return
        if first is not None and first["at"] == "call" and \
                first["function"] in OPERATIONS:
            self.inside_an_operation(between)
            return
        for index in between:
            self.one_allocation(index)

    def inside_an_operation(self, between):
        index = 0
        while index < len(between):
            moment = self.moments[between[index]]
            block = moment.get("block")
            what = block["what"] if block else None
            if moment["at"] == "new" and what == "globalPersonSlice buffer":
                group = [between[index]]
                index += 1
                while index < len(between):
                    following = self.moments[between[index]]
                    if following["at"] != "delete" or not following.get(
                            "block") or following["block"]["what"] != \
                            "globalPersonSlice buffer":
                        break
                    group.append(between[index])
                    index += 1
                self.growth(group)
                continue
            if moment["at"] == "new" and what and what.startswith("*"):
                self.record_made(between[index])
            else:
                self.one_allocation(between[index])
            index += 1

    def main_step(self, index):
        moment = self.moments[index]
        at = moment["at"]
        function = moment.get("function")
        if at == "main":
            self.start(index)
        elif at == "call" and function == "storePerson":
            self.p = moment["argument"]
            self.p_made(index)
        elif at == "return" and function == "storePerson":
            self.stored_p = moment["value"]
            self.stored(index)
        elif at == "call" and function in OPERATIONS:
            self.add(index, "call", moment["source"],
                     f"main calls {function}().",
                     f"main 调用 {function}()。")
        elif at == "return" and function == "addToGlobalSlice":
            self.slice_returned(index)
        elif at == "call" and function == "writeLine":
            self.write(index)
        elif at == "storedP":
            self.stored_p_in_use(index)
        elif at == "main returned":
            self.main_returns(index)
        elif at == "end":
            self.end(index)

    # One kind of step each.

    def start(self, index):
        before = self.blocks.live_at(index)
        en = ("main begins. Both global owners already exist in static data: "
              "globalPerson holds nothing (null), and globalPersonSlice has "
              "0 entries and no buffer.")
        zh = ("main 开始执行。两个全局变量早已在静态数据区里：globalPerson 为空"
              "（null），globalPersonSlice 的元素个数为 0，还没有缓冲区。")
        if before:
            en += (f" Before main, the runtime already took "
                   f"{sizes(before)} from operator new.")
            zh += (f"在 main 之前，运行时已经从 operator new 拿到了 "
                   f"{sizes(before, True)}。")
        self.add(index, "start", self.declared.get("main"), en, zh)

    def p_made(self, index):
        value = self.state(index)["records"].get(f"{self.p:#x}")
        shown = text_form(value) if value else "?"
        made = [b for b in self.blocks.all if b["made"] < index
                and b["what"] == "a block from operator new"]
        self.p_blocks = made
        en = f"p is made in main's frame: {shown}."
        zh = f"p 在 main 的栈帧中创建：{shown}。"
        if not made:
            en += (" Its short name fits inside the record, so no heap block "
                   "is used.")
            zh += "名字很短，直接存放在记录内部，没有用到堆上的块。"
        self.add(index, "line", self.declared.get("p"), en, zh)

    def stored(self, index):
        read = self.state(index).get("storedP") or {"value": None}
        if self.stored_p == self.p and read["value"] is None:
            en = ("storePerson(&p) returns p's own address (in register "
                  "rax); nothing is copied. storedP itself is optimized out "
                  "here: the optimizer keeps it only where the code uses it.")
            zh = ("storePerson(&p) 在寄存器 rax 中返回 p 自己的地址，没有复制任何"
                  "东西。storedP 本身在这里已被优化掉：优化器只在代码用到它的地方"
                  "保存它。")
        elif self.stored_p == self.p:
            held = (f" in register {read['register']}"
                    if read.get("register") else " in a register")
            held_zh = (f"寄存器 {read['register']}" if read.get("register")
                       else "寄存器")
            en = (f"storePerson(&p) returns p's own address and storedP keeps "
                  f"it{held}: storedP points at p, nothing is copied.")
            zh = (f"storePerson(&p) 返回 p 自己的地址，storedP 把它保存在"
                  f"{held_zh}里：storedP 指向 p，没有复制任何东西。")
        else:
            en = (f"storePerson(&p) returns {self.stored_p:#x}, which is not "
                  "p's address; storedP keeps it.")
            zh = (f"storePerson(&p) 返回 {self.stored_p:#x}，这不是 p 的地址；"
                  "storedP 保存了它。")
        self.add(index, "call", self.moments[index]["source"], en, zh)

    def stored_p_in_use(self, index):
        read = self.state(index).get("storedP") or {"value": None}
        if read["value"] is None:
            return
        held = read.get("register") or "?"
        whose = ("p's address, so it points at p" if read["value"] == self.p
                 else f"{read['value']:#x}")
        whose_zh = ("p 的地址，所以它指向 p" if read["value"] == self.p
                    else f"{read['value']:#x}")
        en = (f"Here the code uses storedP, and for these few instructions "
              f"the optimizer keeps it in register {held}: it holds {whose}.")
        zh = (f"代码在这里用到 storedP，在这几条指令里优化器把它放在寄存器 {held} "
              f"里：它存的是 {whose_zh}。")
        self.add(index, "line", self.moments[index]["source"], en, zh)

    def write(self, index):
        group = self.pending_text
        self.pending_text = []
        made = [self.moments[i]["block"] for i in group
                if self.moments[i]["at"] == "new"]
        released = [self.moments[i]["block"] for i in group
                    if self.moments[i]["at"] == "delete"
                    and self.moments[i].get("block")]
        line = self.lines[self.writes] if self.writes < len(self.lines) else ""
        self.writes += 1
        if made:
            en = f"The report line is built on the heap in {sizes(made)}"
            zh = f"输出行的文本在堆上拼接，申请了 {sizes(made, True)}"
            if released:
                en += (f"; {the(sizes(released))} "
                       f"{'is' if len(released) == 1 else 'are'} given back "
                       "as the text outgrows it")
                zh += f"；文本变长后，{sizes(released, True)}被释放"
            en += f'. writeLine writes it: "{line}"'
            zh += f"。writeLine 把它写出：“{line}”"
        else:
            en = f'writeLine writes the report line: "{line}"'
            zh = f"writeLine 写出输出行：“{line}”"
        self.add(index, "write", self.moments[index]["source"], en, zh,
                 group=group)

    def text_given_back(self, group):
        released = [self.moments[i]["block"] for i in group]
        en = (f"The statement ends and its temporary text is given back "
              f"({sizes(released)}).")
        zh = f"语句结束，临时文本被释放（{sizes(released, True)}）。"
        self.add(group[-1] + 1, "delete", self.moments[group[0]]["source"],
                 en, zh, group=group, state=self.moments[group[-1]]["after"])

    def record_made(self, index):
        block = self.moments[index]["block"]
        after = index + 1
        state = self.state(after)
        value = state["records"].get(f"{block['address']:#x}")
        shown = f"{value['Name']} {text_form(value)}" if value else "a record"
        en = (f"make_unique makes {shown} in a new heap block of "
              f"{block['size']} bytes")
        zh = (f"make_unique 在堆上新申请的 {block['size']} 字节块中创建 "
              f"{shown}")
        sequence = state["globalPersonSlice"] or {"records": [], "length": 0}
        if state["globalPerson"] == block["address"]:
            en += "; globalPerson now owns it."
            zh += "；现在它归 globalPerson 所有。"
        elif block["address"] in sequence["records"]:
            # Valued at the next moment the debugger saw: push_back has run
            # by then, into room the buffer already had.
            i = sequence["records"].index(block["address"])
            en += (f"; then push_back stores it as entry [{i}], in room the "
                   "buffer already had, so the buffer does not grow.")
            zh += (f"；随后 push_back 把它存为元素 [{i}]，缓冲区原本就有空位，"
                   "所以没有扩容。")
        elif block["what"].startswith("*globalPersonSlice"):
            n = sequence["length"]
            en += (f"; globalPersonSlice does not hold it yet "
                   f"({entries_word(n)}).")
            zh += f"；globalPersonSlice 还没有存它（元素个数 {n}）。"
        else:
            en += "."
            zh += "。"
        self.add(after, "new", self.moments[index]["source"], en, zh,
                 group=[index])

    def growth(self, group):
        new = self.moments[group[0]]["block"]
        after = group[-1] + 1
        before_state = self.state(group[0])
        state = self.state(after)
        old = before_state["globalPersonSlice"] or {
            "records": [], "length": 0, "capacity": 0, "storage": 0}
        now = state["globalPersonSlice"] or old
        kept = old["records"]
        capacity = now["capacity"] if now["storage"] == new["address"] \
            else new["size"] // 8
        needed = old["length"] + 1
        stored = [a for a in now["records"] if a not in kept]
        names = self.names(state)
        if any("::reserve(" in call for call in
               self.moments[group[0]].get("calls", [])):
            en = (f"reserve({capacity}) gives globalPersonSlice a buffer "
                  f"for {entries_word(capacity)} ({new['size']} bytes) "
                  "before anything is stored")
            zh = (f"reserve({capacity}) 预先给 globalPersonSlice 一个可放 "
                  f"{entries_word(capacity, True)}的缓冲区（{new['size']} "
                  "字节），此时还没有存任何元素")
            if kept:
                en += f", and the {entries_word(len(kept))} move over"
                zh += f"，原有的 {entries_word(len(kept), True)}移过去"
        elif old["capacity"] == 0:
            en = (f"push_back needs room for {entries_word(needed)}: "
                  f"globalPersonSlice gets its first buffer, for "
                  f"{entries_word(capacity)} ({new['size']} bytes)")
            zh = (f"push_back 需要放 {needed} 个元素：globalPersonSlice 得到"
                  f"第一个缓冲区，可放 {entries_word(capacity, True)}"
                  f"（{new['size']} 字节）")
        else:
            released = [self.moments[i]["block"] for i in group[1:]]
            moved = ("the entry moves" if len(kept) == 1
                     else f"the {len(kept)} entries move")
            en = (f"push_back needs room for {entries_word(needed)}: a new "
                  f"buffer for {capacity} ({new['size']} bytes), {moved} "
                  "over")
            zh = (f"push_back 需要放 {needed} 个元素，于是扩容：新缓冲区可放 "
                  f"{entries_word(capacity, True)}（{new['size']} 字节），"
                  f"原有的 {entries_word(len(kept), True)}移过去")
            if released:
                en += ", the old buffer is given back"
                zh += "，旧缓冲区被释放"
        for address in stored:
            i = now["records"].index(address)
            name = names.get(address, "the record")
            en += f", and {name} is stored as entry [{i}]"
            zh += f"，{names.get(address, '记录')} 存为元素 [{i}]"
        if kept:
            stayed = now["records"][:len(kept)] == kept
            who = ", ".join(names.get(a, f"{a:#x}") for a in kept)
            if stayed:
                en += f"; {who} " + ("stays where it is" if len(kept) == 1
                                     else "stay where they are")
                zh += f"；{who.replace(', ', '、')} 留在原处"
            else:
                en += f"; {who} moved"
                zh += f"；{who} 被移动了"
        self.add(after, "growth", self.moments[group[0]]["source"],
                 en + ".", zh + "。", group=group)

    def one_allocation(self, index):
        moment = self.moments[index]
        block = moment.get("block")
        after = index + 1
        source = moment["source"]
        if moment["at"] == "new" and block["what"].endswith("'s characters"):
            owner = block["what"][:-len("'s characters")]
            en = (f"A name too long to fit inside its string: operator new "
                  f"hands out {sizes([block])} for its characters, which "
                  f"{owner} owns from here on.")
            zh = (f"名字太长，放不进 string 对象内部：operator new 分出 "
                  f"{sizes([block], True)}存放它的字符，从此由 {owner} 拥有。")
            self.add(after, "new", source, en, zh, group=[index])
            return
        if moment["at"] == "new":
            en = f"operator new hands out {sizes([block])} ({block['what']})."
            zh = f"operator new 分出 {sizes([block], True)}（{block['what']}）。"
            self.add(after, "new", source, en, zh, group=[index])
            return
        if block is None:
            en = (f"operator delete is given {moment['address']:#x}, a block "
                  "that was never seen handed out.")
            zh = f"operator delete 收到 {moment['address']:#x}，这个块从未见过被分出。"
            self.problems.append(f"operator delete was given "
                                 f"{moment['address']:#x}, never handed out")
            self.add(after, "delete", source, en, zh, group=[index])
            return
        what = block["what"]
        names = self.names(self.state(index))
        state = self.state(index)
        if self.main_returned:
            en, zh, source = self.destructor(block, names, source)
        elif what == "*globalPerson" and state["globalPerson"] not in (
                0, block["address"]):
            # unique_ptr's assignment takes the new record first, then
            # deletes the one it owned before.
            name = self.last_name(block["address"], index)
            new = names.get(state["globalPerson"], "")
            en = (f"globalPerson now owns the new {new} at "
                  f"{state['globalPerson']:#x}: unique_ptr's assignment "
                  f"deletes the {name} it owned before, and its block of "
                  f"{block['size']} bytes at {block['address']:#x} is "
                  "given back.")
            zh = (f"globalPerson 现在拥有位于 {state['globalPerson']:#x} 的新 "
                  f"{new}：unique_ptr 的赋值删除它之前拥有的 {name}，位于 "
                  f"{block['address']:#x} 的 {block['size']} 字节块被释放。")
        else:
            en = f"{sizes([block]).capitalize()} is given back ({what})."
            zh = f"{sizes([block], True)}被释放（{what}）。"
        # Valued as operator delete returns: the next moment may come after
        # the next record's destructor has run.
        self.add(after, "delete", source, en, zh, group=[index],
                 state=moment.get("after"))

    def destructor(self, block, names, source):
        """The caption of a block given back by an owner's destructor at
        exit, and the owner's definition as the line that made it happen."""
        what = block["what"]
        name = names.get(block["address"], "")
        if what.startswith("*globalPersonSlice["):
            i = what[len("*globalPersonSlice["):-1]
            return (f"exit runs globalPersonSlice's destructor: entry [{i}] "
                    f"deletes {name}, and its block of {block['size']} bytes "
                    "is given back.",
                    f"exit 运行 globalPersonSlice 的析构函数：元素 [{i}] 删除 "
                    f"{name}，它的 {block['size']} 字节块被释放。",
                    source or self.declared.get("globalPersonSlice"))
        if what == "globalPersonSlice buffer":
            return (f"globalPersonSlice's destructor gives back its buffer "
                    f"({block['size']} bytes); globalPersonSlice ends.",
                    f"globalPersonSlice 的析构函数释放它的缓冲区"
                    f"（{block['size']} 字节）；globalPersonSlice 的生命周期结束。",
                    source or self.declared.get("globalPersonSlice"))
        if what == "*globalPerson":
            return (f"exit runs globalPerson's destructor: it deletes {name}, "
                    f"and the block of {block['size']} bytes is given back; "
                    "globalPerson ends.",
                    f"exit 运行 globalPerson 的析构函数：它删除 {name}，"
                    f"{block['size']} 字节的块被释放；globalPerson 的生命周期结束。",
                    source or self.declared.get("globalPerson"))
        if what.endswith("->Name's characters"):
            owner = what.split("->")[0]
            store = owner.split("[")[0]
            return (f"exit runs {store}'s destructor: destroying {owner}'s "
                    f"record, Name's destructor gives back the block of "
                    f"{block['size']} bytes that held its characters.",
                    f"exit 运行 {store} 的析构函数：销毁 {owner} 的对象时，Name "
                    f"的析构函数释放存放其字符的 {block['size']} 字节块。",
                    source or self.declared.get(store))
        return (f"After main, {sizes([block])} is given back ({what}).",
                f"main 之后，{sizes([block], True)}被释放（{what}）。", source)

    def slice_returned(self, index):
        sequence = self.state(index)["globalPersonSlice"]
        en = (f"addToGlobalSlice returns: globalPersonSlice has "
              f"{entries_word(sequence['length'])} in a buffer for "
              f"{sequence['capacity']}, and each record is still in the "
              "block it was made in.")
        zh = (f"addToGlobalSlice 返回：globalPersonSlice 的元素个数为 "
              f"{sequence['length']}，缓冲区可放 {sequence['capacity']} 个；"
              "每条记录都还在创建它的那个块里。")
        self.add(index, "return", self.moments[index]["source"], en, zh)

    def main_returns(self, index):
        self.main_returned = True
        held = self.names(self.state(index))
        owned = [held[b["address"]] for b in self.blocks.live_at(index)
                 if b["address"] in held]
        en = "main returns: p ends with main's frame, and so does storedP"
        zh = "main 返回：p 随 main 的栈帧一起结束，storedP 也一样"
        if not self.p_blocks:
            en += "; nothing of p was on the heap, so no block is given back"
            zh += "；p 没有任何部分在堆上，所以没有块被释放"
        en += "."
        zh += "。"
        if owned:
            listed = (", ".join(owned[:-1]) + " and " + owned[-1]
                      if len(owned) > 1 else owned[0])
            en += (f" {listed} {'are' if len(owned) > 1 else 'is'} still "
                   "owned by the global owners.")
            zh += f"{'、'.join(owned)} 仍由全局变量持有。"
        self.add(index, "return", self.moments[index]["source"], en, zh)

    def end(self, index):
        status = next((m["status"] for m in self.moments
                       if m["at"] == "exit"), None)
        held = self.blocks.live_at(index)
        count = len(self.blocks.all)
        if held:
            en = (f"The process ends with exit status {status} while "
                  f"{sizes(held)} {'is' if len(held) == 1 else 'are'} still "
                  "held.")
            zh = f"进程结束，退出状态为 {status}，但仍有 {sizes(held, True)}没有释放。"
            for block in held:
                self.problems.append(
                    f"a block of {block['size']} bytes at "
                    f"{block['address']:#x} ({block['what']}) is still held "
                    "when the process ends")
        else:
            en = (f"The process ends with exit status {status}. Every block "
                  f"operator new handed out ({count} in all) has been given "
                  "back.")
            zh = (f"进程结束，退出状态为 {status}。operator new 分出的每个块"
                  f"（共 {count} 个）都已释放。")
        main_return = next((m["source"] for m in self.moments
                            if m["at"] == "main returned"), None)
        self.add(index, "exit", main_return, en, zh, ended_all=True)

    # What each step holds.

    def state(self, index):
        state = self.moments[index].get("state") if index < len(
            self.moments) else None
        if state is None:
            raise ValueError("the run ended before its state could be read")
        return state

    def last_name(self, address, index):
        """The name of the record at address as last read before the
        moment with this index, while it lived."""
        for moment in reversed(self.moments[:index]):
            value = (moment.get("state") or {}).get("records", {}).get(
                f"{address:#x}")
            if value:
                return value["Name"]
        return ""

    def names(self, state):
        """Each record's name, by address: as read at that moment, or, for
        a record destroyed by then, as last read while it lived."""
        now = {int(a, 16): v["Name"] for a, v in state["records"].items()
               if v}
        self.known_names.update(now)
        return {**self.known_names, **now}

    def add(self, index, event, source, en, zh, group=(), state=None,
            ended_all=False):
        """A step valued just before the moment with this index (or at the
        state given)."""
        state = state or self.state(index)
        live = self.blocks.live_at(index)
        blocks = {b["address"]: b["size"] for b in live}
        frame = state["frame"] or NO_FRAME
        places = [] if ended_all else self.places(index, state, live)
        number = len(self.steps) + 1
        for entry in places:
            if "address" in entry:
                entry.update(place(entry["address"], self.facts["sections"],
                                   blocks, frame,
                                   state["os"].get(f"{entry['address']:#x}")))
                if "problem" in entry:
                    self.problems.append(
                        f"step {number}, {entry['what']} at "
                        f"{entry['address']:#x}: {entry['problem']}")
        # The OS is asked at some moments only; a view asked again is no
        # change of the place.
        now = {p["what"]: {k: v for k, v in p.items() if k != "os"}
               for p in places}
        changed = [what for what in [*now, *self.previous_places]
                   if now.get(what) != self.previous_places.get(what)]
        changed = list(dict.fromkeys(changed))
        en, zh = self.stored_p_news(now, en, zh)
        self.previous_places = now
        released = [{"address": self.moments[i]["block"]["address"],
                     "size": self.moments[i]["block"]["size"],
                     "what": self.moments[i]["block"]["what"]}
                    for i in group if self.moments[i]["at"] == "delete"
                    and self.moments[i].get("block")]
        self.steps.append({
            "event": event, "source": source,
            "caption": {"en": en, "zh": zh},
            "changed": changed, "released": released, "places": places,
            "blocks": [{"address": b["address"], "size": b["size"],
                        "what": b["what"]} for b in live]})

    def stored_p_news(self, now, en, zh):
        """A caption tells when storedP stops (or starts again) being kept
        anywhere: the picture changes, so the words say why."""
        was = self.previous_places.get("storedP")
        is_now = now.get("storedP")
        if not was or not is_now or \
                (was["value"] is None) == (is_now["value"] is None):
            return en, zh
        if not en.endswith("."):
            en, zh = en + ".", zh + "。"
        if is_now["value"] is None:
            return (en + " From here the optimizer keeps storedP nowhere "
                    "(optimized out).",
                    zh + "从这里起，优化器不再在任何地方保存 storedP"
                    "（已被优化掉）。")
        if "storedP" in en:  # the step says so itself
            return en, zh
        return (en + " Here the optimizer holds storedP in a register.",
                zh + "这里优化器把 storedP 放在寄存器里。")

    def places(self, index, state, live):
        """Every object of the run that exists just before the moment with
        this index, valued then."""
        found = []
        ended = {b["what"] for b in self.blocks.all
                 if b["given_back"] is not None and b["given_back"] < index
                 and b["given_back"] > self.main_return}
        if "*globalPerson" not in ended or any(
                b["what"] == "*globalPerson" for b in live):
            found.append({"what": "globalPerson",
                          "address": self.facts["stores"]["globalPerson"],
                          "holds": state["globalPerson"]})
        sequence = state["globalPersonSlice"]
        if "globalPersonSlice buffer" not in ended and sequence is not None:
            found.append({"what": "globalPersonSlice",
                          "address": self.facts["stores"]["globalPersonSlice"],
                          "length": sequence["length"],
                          "capacity": sequence["capacity"],
                          "storage": sequence["storage"]})
            if sequence["storage"]:
                found.append({"what": "globalPersonSlice buffer",
                              "address": sequence["storage"],
                              "entries": sequence["records"]})
        if self.p is not None and state["frame"] is not None:
            value = state["records"].get(f"{self.p:#x}")
            found.append({"what": "p", "address": self.p, "value": value})
        if self.stored_p is not None and not self.main_returned:
            read = state.get("storedP")
            if read is None:
                self.problems.append(f"step {len(self.steps) + 1}: storedP "
                                     "was not read in main's frame")
            else:
                found.append({"what": "storedP", "value": read["value"],
                              "register": read.get("register"),
                              "note": stored_p_note(read, self.p)})
        for block in live:
            if block["what"].startswith("*"):
                value = state["records"].get(f"{block['address']:#x}")
                if value is None:
                    # Handed out but not made yet: the block is there, the
                    # record is not.
                    continue
                found.append({"what": block["what"],
                              "address": block["address"], "value": value})
        return found


def steps(facts):
    """The story's steps and its problems."""
    return Story(facts).tell()
